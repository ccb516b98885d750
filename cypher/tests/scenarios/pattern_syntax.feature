Feature: Patterns as written

  Background:
    Given an empty graph
    And having executed:
      """
      CREATE (:A {name: 'a', k: 1})-[:T]->(:B {name: 'b', k: 2})-[:T]->(:C {name: 'c'}),
             (:D {name: 'd'})
      """

  Scenario Outline: A pattern predicate may start with a node that is no expression
    When executing query:
      """
      MATCH (n) WHERE <predicate> RETURN collect(n.name) AS names
      """
    Then the result should be, in any order (ignoring element order for lists):
      | names   |
      | <names> |

    Examples:
      | predicate                                      | names                |
      | ()-[:T]->(n)                                   | ['b', 'c']           |
      | (:A)-[:T]->(n)                                 | ['b']                |
      | (:A {k: 1})-->(n)                              | ['b']                |
      | (:A {k: 2})-->(n)                              | []                   |
      | NOT (:A {k: 1})-->(n)                          | ['a', 'c', 'd']      |
      | (n)-->() AND NOT ()-->(n)                      | ['a']                |
      | exists((:B {k: 2})-->(n))                      | ['c']                |
      | NOT exists(()-[:T]->(n)) AND NOT (n)-->()      | ['d']                |
      | (n {k: 2})-->()                                | ['b']                |
      | (n {k: 2})<--(:A)                              | ['b']                |

  Scenario: Brackets that are no node stay expressions
    When executing query:
      """
      RETURN (1) - -1 AS a, (0.5 * 2) - -1 AS b, (2) < -1 AS c, ([1]) + -1 AS d
      """
    Then the result should be, in any order:
      | a | b   | c     | d        |
      | 2 | 2.0 | false | [1, -1]  |

  Scenario Outline: A parameter cannot stand for a pattern's properties
    And parameters are:
      | p | {name: 'a'} |
    When executing query:
      """
      <query>
      """
    Then a SyntaxError should be raised at compile time: InvalidParameterUse
    And no side effects

    Examples:
      | query                                  |
      | MATCH (n $p) RETURN n                  |
      | MATCH (n:A $p) RETURN n                |
      | MATCH ()-[r:T $p]->() RETURN r         |
      | MERGE (n $p) RETURN n                  |
      | MATCH (a), (b) MERGE (a)-[:T $p]->(b)  |
      | CREATE (n $p)                          |

  Scenario Outline: A hop range is written after a star, with bounds of zero or more
    When executing query:
      """
      MATCH (a)-[<range>]->(b) RETURN b
      """
    Then a SyntaxError should be raised at compile time: InvalidRelationshipPattern

    Examples:
      | range      |
      | :T 1..2    |
      | :T ..2     |
      | :T 2       |
      | *-2        |
      | :T*1..-1   |
      | *-1..      |

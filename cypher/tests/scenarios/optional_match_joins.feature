Feature: OPTIONAL MATCH of several parts answers with the optimizer on and off

  Scenario: Two comma-separated parts sharing a node
    Given an empty graph
    And having executed:
      """
      CREATE (a:A {id: 1})-[:T]->(:B {id: 2}), (:C {id: 3})-[:T]->(a)
      """
    When executing query:
      """
      OPTIONAL MATCH (a:A)-->(b), (c)-->(a) RETURN a.id AS a, b.id AS b, c.id AS c
      """
    Then the result should be, in any order:
      | a | b | c |
      | 1 | 2 | 3 |

  Scenario: Two parts where one finds nothing give one row of nulls
    Given an empty graph
    And having executed:
      """
      CREATE (a:A {id: 1})-[:T]->(:B {id: 2})
      """
    When executing query:
      """
      OPTIONAL MATCH (a:A)-->(b), (c)-->(a) RETURN a.id AS a, b.id AS b, c.id AS c
      """
    Then the result should be, in any order:
      | a    | b    | c    |
      | null | null | null |

  Scenario: Two parts after a MATCH keep every input row
    Given an empty graph
    And having executed:
      """
      CREATE (a:A {id: 1})-[:T]->(:B {id: 2}), (:C {id: 3})-[:T]->(a), (:A {id: 4})
      """
    When executing query:
      """
      MATCH (x:A) OPTIONAL MATCH (x)-->(b), (c)-->(x) RETURN x.id AS x, b.id AS b, c.id AS c
      """
    Then the result should be, in any order:
      | x | b    | c    |
      | 1 | 2    | 3    |
      | 4 | null | null |

Feature: A variable bound to null never matches a pattern again

  Scenario: A null bound by OPTIONAL MATCH starts no expansion
    Given an empty graph
    And having executed:
      """
      CREATE (:A {id: 1})-[:T]->(:B {id: 2})
      """
    When executing query:
      """
      OPTIONAL MATCH (n:Nobody) OPTIONAL MATCH (n)-->(m) RETURN n.id AS n, m.id AS m
      """
    Then the result should be, in any order:
      | n    | m    |
      | null | null |

  Scenario: A null bound by OPTIONAL MATCH is not a node scan
    Given an empty graph
    And having executed:
      """
      CREATE (:A {id: 1})-[:T]->(:B {id: 2})
      """
    When executing query:
      """
      OPTIONAL MATCH (n:Nobody) OPTIONAL MATCH (n) RETURN n.id AS n
      """
    Then the result should be, in any order:
      | n    |
      | null |

  Scenario: A MATCH over a null end drops the row
    Given an empty graph
    And having executed:
      """
      CREATE (:A {id: 1})-[:T]->(:B {id: 2})
      """
    When executing query:
      """
      MATCH (a:A) OPTIONAL MATCH (a)-->(x:Nobody) MATCH (a)-->(x) RETURN x.id AS x
      """
    Then the result should be empty

  Scenario: A MATCH from a null start drops the row
    Given an empty graph
    And having executed:
      """
      CREATE (:A {id: 1})-[:T]->(:B {id: 2})
      """
    When executing query:
      """
      OPTIONAL MATCH (n:Nobody) MATCH (n)-->(m) RETURN m.id AS m
      """
    Then the result should be empty

  Scenario: A null relationship from OPTIONAL MATCH matches no relationship
    Given an empty graph
    And having executed:
      """
      CREATE (:A {id: 1})-[:T]->(:B {id: 2})
      """
    When executing query:
      """
      OPTIONAL MATCH ()-[r:Nothing]->() OPTIONAL MATCH (a)-[r]->(b) RETURN r, a, b
      """
    Then the result should be, in any order:
      | r    | a    | b    |
      | null | null | null |

  Scenario: A null carried through WITH starts no expansion
    Given an empty graph
    And having executed:
      """
      CREATE (:A {id: 1})-[:T]->(:B {id: 2})
      """
    When executing query:
      """
      OPTIONAL MATCH (n:Nobody) WITH n OPTIONAL MATCH (n)-[*1..2]->(m) RETURN n, m
      """
    Then the result should be, in any order:
      | n    | m    |
      | null | null |
